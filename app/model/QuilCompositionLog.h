// The validation answers of the clip and the media pool: every fault is written to the system
// log and validation goes on. An empty time range also runs `afterEmptyTimeRange` (the pool
// dumps its composition there).
#pragma once

#include <string>

#include "platform/CompositionValidation.h"

namespace QuilModel {

// Each override returns true, so one pass can report several faults instead of ending at the
// first. The class has no fields, so one handler can serve any number of validations in turn. A
// class derived from it adds its own output through the hook below and need not repeat the logging
// or the answer.
class QuilCompositionValidationLog : public QuilPlatform::VideoCompositionValidationHandling {
public:
    bool shouldContinueValidatingAfterFindingInvalidValueForKey(const QuilPlatform::VideoComposition& vc, const std::string& key) override {
        QuilPlatform::SystemLog("shouldContinueValidatingAfterFindingInvalidValueForKey: " + QuilPlatform::Describe(vc) + ": key: " + key);
        return true;
    }
    bool shouldContinueValidatingAfterFindingEmptyTimeRange(const QuilPlatform::VideoComposition& vc, QuilPlatform::MediaTimeRange range) override {
        QuilPlatform::SystemLog("shouldContinueValidatingAfterFindingEmptyTimeRange: " + QuilPlatform::Describe(vc));
        QuilPlatform::SystemLog(QuilPlatform::TimeRangeShow(range));
        // Runs after both log entries, so whatever the hook writes follows the fault it belongs
        // to. It returns nothing, so it cannot change the answer.
        afterEmptyTimeRange();
        return true;
    }
    bool shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction(const QuilPlatform::VideoComposition& vc,
                                                                           const QuilPlatform::VideoCompositionInstruction& instruction) override {
        QuilPlatform::SystemLog("shouldContinueValidatingAfterFindingInvalidTimeRangeInInstruction: " + QuilPlatform::Describe(vc) + " " +
                                QuilPlatform::Describe(instruction));
        return true;
    }
    // The video composition is left unnamed because the entry identifies the fault by the
    // instruction and the asset whose tracks it refers to.
    bool shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction(const QuilPlatform::VideoComposition&,
                                                                         const QuilPlatform::VideoCompositionInstruction& instruction,
                                                                         const QuilPlatform::Composition& asset) override {
        QuilPlatform::SystemLog("shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction: " + QuilPlatform::Describe(instruction) +
                                " asset: " + QuilPlatform::Describe(asset));
        return true;
    }

protected:
    // Does nothing unless overridden, so a handler with nothing to dump can use the class as it
    // is.
    virtual void afterEmptyTimeRange() {}
};

}  // namespace QuilModel
