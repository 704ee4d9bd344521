/*
 * Turns the motion path of a scan into a data stream and works out how much of that has to be
 * redone when settings or optics change. createGmp() comes first, because
 * CreateAnalysisDataStream() stops without a handle. From then on CheckAnalysisDataStream()
 * compares the stream's stored settings and optics with the current ones and sets the two flags,
 * by which a caller chooses between a new scan, a new stream and the cheaper patch of
 * UpdateQuillaneDataStreamSettingsB().
 */
#include "Analysis40Internal.h"

#include <QLoggingCategory>

#include "bridge/Quil40Presets.h"
#include "bridge/QuilDataStreamHelpers.h"

namespace {
Q_LOGGING_CATEGORY(lcStream, "quillane.stream", QtWarningMsg)
}

Analysis40Internal::Analysis40Internal(int32_t fieldType_, float pixelAspect_)
    : fieldType(fieldType_), pixelAspect(pixelAspect_) {
    sourceIntrinsic = QuilCameraIntrinsic::defaultIntrinsic();
    targetIntrinsic = sourceIntrinsic;
}

Analysis40Internal::~Analysis40Internal() {
    if (gmp != nullptr) QuillaneDeleteGmp(gmp);
}

int32_t Analysis40Internal::createGmp(int64_t frames) {
    // Creating over an existing handle would overwrite the only pointer the destructor deletes, so
    // a second call is refused.
    if (gmp != nullptr) return QUILLANE_E_ACCESSDENIED;
    return QuillaneCreateGmp(&gmp, frames, fieldType != 0 ? QUILLANE_GMP_FIELDS : 0u);
}

int32_t Analysis40Internal::CreateAnalysisDataStream(T_SettingsB* settings) {
    if (gmp == nullptr || settings == nullptr) return QUILLANE_E_POINTER;
    const int32_t level0 = 0, level1 = 1;
    int32_t hr = QuillaneSetGmpValue(gmp, GmpVTyp_CameraIntrinsic, &level0, sizeof level0, &sourceIntrinsic,
                                     sizeof sourceIntrinsic);
    if (hr < 0) return hr;
    hr = QuillaneSetGmpValue(gmp, GmpVTyp_CameraIntrinsic, &level1, sizeof level1, &targetIntrinsic,
                             sizeof targetIntrinsic);
    if (hr < 0) return hr;
    T_SettingsB applied{};
    hr = QuillaneGmpApplySettings(gmp, supportVariation ? 0x10 : 0, settings, &applied);
    if (hr < 0) return hr;
    stream = {};
    int32_t status = 0;
    stream = QuilCreateSettledStream(gmp, *settings, applied, profileID, &status);
    // The caller tells success by the sign alone, so a missing stream must give a negative value:
    // a status of 0 or above becomes QUILLANE_E_FAIL.
    if (!stream) return status < 0 ? status : QUILLANE_E_FAIL;
    mustRescan = false;
    mustRebuild = false;
    *settings = applied;
    return 0;
}

int32_t Analysis40Internal::CheckAnalysisDataStream(const T_SettingsB& settings) {
    mustRescan = false;
    mustRebuild = false;
    if (!stream) {
        mustRescan = true;
        return 0;
    }
    T_QuillaneStreamCameraIntrinsic optics{};
    if (!QuillaneGetStreamCameraIntrinsic(stream, &optics)) return 1;
    const bool sourceChanged = !IsEqual(optics.Source, sourceIntrinsic);
    const bool targetChanged = !IsEqual(optics.Target, targetIntrinsic);
    mustRescan = sourceChanged;
    mustRebuild = targetChanged;
    T_QuillaneStreamSettingsB kept{};
    if (!QuillaneGetStreamSettingsB(stream, &kept)) return 1;
    bool rebuild = false;
    if (MustRescan(kept.Requested, settings, &rebuild, sourceChanged || targetChanged)) mustRescan = true;
    mustRebuild = rebuild;
    return 1;
}

bool Analysis40Internal::UpdateQuillaneDataStreamSettingsB(const T_SettingsB& settings) {
    if (gmp != nullptr) {
        // Level 1 holds the target optics. Level 0, the source, is not sent here, since a changed
        // source makes CheckAnalysisDataStream() ask for a rescan instead of a patch.
        const int32_t level1 = 1;
        if (QuillaneSetGmpValue(gmp, GmpVTyp_CameraIntrinsic, &level1, sizeof level1, &targetIntrinsic,
                                sizeof targetIntrinsic) < 0) {
            return false;
        }
    }
    QuilDataStream patched = QuilPatchedStreamCopy(stream, settings, profileID, targetIntrinsic);
    if (!patched) {
        qCWarning(lcStream, "UpdateQuillaneDataStreamSettingsB failed");
        return false;
    }
    stream = std::move(patched);
    return true;
}
