#include "Quil40UnShear.h"

QVariant Quil40UnShearStandIn::valueForKey(const std::string& key) const {
    if (key == "needCMOSDetection") return needCMOSDetection();
    if (key == "needCMOSCorrection") return needCMOSCorrection();
    if (key == "unshearprogress") return unshearprogress();
    if (key == "unshearframe") return QVariant::fromValue<qlonglong>(unshearframe());
    if (key == "cmosTimeRemain") return cmosTimeRemain();
    return {};
}
