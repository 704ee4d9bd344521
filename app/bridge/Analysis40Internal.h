// The engine state of one analysis driver: the engine's motion-path handle, the data stream
// built from it, the camera optics and settings facts that went into it, and the two verdicts
// of the last check (a settings change needs a new scan, or a new finishing and stream).
//
// The stream is held in shared ownership: replacing it only drops this record's reference,
// and a render object that holds the old one keeps it until it lets go. The record never
// writes a stream it has handed out; a patch makes a new stream.
//
// Not thread-safe: the driver serialises every use.
#pragma once

#include <cstdint>

#include "Quillane.h"
#include "bridge/QuilDeshakeObj.h"

class Analysis40Internal {
public:
    // No stream, no handle, supportVariation true, both optics the default camera
    // (1920 x 1080, f 800, centre 960/540, projection 1), both flags true.
    Analysis40Internal(int32_t fieldType, float pixelAspect);
    // Deletes the engine handle; the stream goes with its last holder.
    ~Analysis40Internal();
    Analysis40Internal(const Analysis40Internal&) = delete;
    Analysis40Internal& operator=(const Analysis40Internal&) = delete;

    // Creates the engine handle for `frames` frames (field-based when fieldType is not 0).
    // The engine's status; QUILLANE_E_ACCESSDENIED when a handle exists already.
    int32_t createGmp(int64_t frames);

    // Sends both optics, finishes the path under `settings` (adaptive series when
    // supportVariation) and builds a new stream with the settings payload filled; on success
    // clears both flags and replaces `settings` by the applied record. A refusal before the
    // build leaves stream, flags and settings as they were; a failed build leaves no stream.
    // 0 or the failing status (QUILLANE_E_POINTER without a handle).
    int32_t CreateAnalysisDataStream(T_SettingsB* settings);
    // Sets the flags for the current optics and `settings` against the stream: 0 (and
    // mustRescan) without a stream, else 1.
    int32_t CheckAnalysisDataStream(const T_SettingsB& settings);
    // Sends the target optics to the engine (with a handle) and replaces the stream by a copy
    // carrying `settings` (requested and applied, with profileID) and the target optics. A
    // missing or damaged stream, or one without both payloads, stays as it was (logged);
    // false then, or when the engine refused the optics.
    bool UpdateQuillaneDataStreamSettingsB(const T_SettingsB& settings);

    QuilDataStream stream;
    bool supportVariation = true;
    T_GlobalMotionPath* gmp = nullptr;
    int32_t fieldType = 0;
    float pixelAspect = 1.0f;
    uint32_t profileID = 0;
    T_CameraIntrinsic sourceIntrinsic{};
    T_CameraIntrinsic targetIntrinsic{};
    bool mustRescan = true;
    bool mustRebuild = true;
};
