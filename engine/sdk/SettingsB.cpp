/*
 * Maps two T_SettingsB fields to engine selectors; an unsupported value yields a warning and a
 * fallback, not an error result.
 */
#include "sdk/SettingsB.h"

#include "sdk/EngineBase.h"

namespace Orvane::Quillane {

CompKind CompKindFromSettings(int32_t compKnd, const char* caller) {
    switch (compKnd) {
        case QUILLANE_COMPKND_TRANSLATION:
            return {0, 0};
        case QUILLANE_COMPKND_TRANSLATION_ROLL:
            return {1, 0};
        case QUILLANE_COMPKND_TRANSLATION_ROLL_ZOOM:
            return {1, 1};
        default:
            ExportWarning(caller, __LINE__, "Unsupported T_SettingsB::CompKnd combination\n");
            // Same pair as for translation only, so the result alone doesn't reveal the fallback.
            return {0, 0};
    }
}

int32_t AnalysisAlgoFromSettings(int32_t scanAlgo, const char* caller) {
    // 6 to 8 give 0 silently; 5 or 10 warns, then also gives 0.
    if (scanAlgo < 6 || scanAlgo > 9) ExportWarning(caller, __LINE__, "Unsupported T_SettingsB::ScanAlgo combination\n");
    return scanAlgo == QUILLANE_SCANALGO_B ? 1 : 0;
}

}  // namespace Orvane::Quillane
