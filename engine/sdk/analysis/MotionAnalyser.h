// The motion analyser of one path. Each scanned frame becomes a frame job that flows through
// ordered queues: feature selection, pairing with the previous frame, tracking, track
// linking, two consistency passes (homography check, a sliding window of 20 frames and a
// track scoring), the motion fit, and the results. The stages run on the engine's worker
// pool while the caller submits frames; Sync waits for the pipeline, flushes the end of the
// clip and releases the workers.
//
// Frame k's motion record is written straight into the path's analysed records; the path's
// attachment list holds every frame's track table. Frames 1 .. N-1 of a clip of N frames get
// a fit (frame 0 is the reference; a frame is linked once its successor is tracked, the last
// one when Sync flushes the end of the input). A last frame left without motion carries the
// motion of the frame before it; the record after the last stored one is padded (neutral
// with PointCount 1 when it lies past the scanned frames).
#pragma once

#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "sdk/analysis/ScanConf.h"
#include "sdk/analysis/LumaReaders.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

class CAnalyserB;

// Sync types: 0 full (wait, flush with the workers, stop them, pad); 1 nothing; 2 one wait
// and the end of input; 3 stop the workers (at once: the work left waits for the next scan or
// a full synchronisation); 4 hand over the finished results.
//
// From a scan that starts the workers until a full synchronisation or type 3, the analyser
// holds engine pool 0 (AcquirePool); an engine job started meanwhile on the caller's thread
// would wait for that pool, so stop the workers first.
inline constexpr int32_t kSyncFull = 0;
inline constexpr int32_t kSyncNone = 1;
inline constexpr int32_t kSyncEndOfInput = 2;
inline constexpr int32_t kSyncStopWorkers = 3;
inline constexpr int32_t kSyncDrain = 4;

// Creates the analyser of a path with the path's stored configuration and a fresh track
// table list (one slot per record) and attaches it to the path; null (and the path without
// an analyser) when memory runs out.
CAnalyserB* NewAnalyserB(T_GlobalMotionPath* path);
// The path's analyser, or null.
CAnalyserB* GetAnalyserB(T_GlobalMotionPath* path);

// The analyser's operations for the scan and the path finishing.
bool AnalyserBegin(CAnalyserB* analyser, int32_t index);
// S_OK, or E_OUTOFMEMORY when the frame's map or corner buffer could not be allocated (the
// frame then enters the pipeline without data, so later frames go on) or the frame could
// not be queued at all.
HRESULT AnalyserScan(CAnalyserB* analyser, const T_ScanFrame& scan);
MScanConf* AnalyserScanConf(CAnalyserB* analyser);
MPathConf* AnalyserPathConf(CAnalyserB* analyser);
void AnalyserSync(CAnalyserB* analyser, int32_t type);
// Syncs the path's analyser, when it has one.
void SyncGmpAnalyser(T_GlobalMotionPath* path, int32_t type);

// Test support: Sync's wait for the pipeline checks every 10 ms up to this many times
// (1000 unless changed; 0 restores it); and injected allocation failures of the frame
// with the given index (-1: none) in SubmitFrame (its map) and in the Track stage.
void SetAnalyserSyncWaitChecks(int32_t checks);
void SetAnalyserMapFailure(int32_t index);
void SetAnalyserTrackFailure(int32_t index);

}  // namespace Orvane::Quillane
