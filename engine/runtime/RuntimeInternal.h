// Hooks between the registry's start/stop and the diagnostic observer.
#pragma once

#include "runtime/DebugOutput.h"

namespace Orvane::Tessary {

bool HasPrintObserver();
// Takes over the caller's reference and applies the pending level.
void InstallPrintObserver(IDebugOutputObserver* observer);
void ReleasePrintObserver();

}  // namespace Orvane::Tessary
