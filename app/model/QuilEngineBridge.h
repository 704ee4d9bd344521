// The engine bridge's analysis facade and deshake object behind the model's interfaces, and
// the factory that gives new clips those objects.
#pragma once

#include "QuilBridgeInterfaces.h"

namespace QuilModel {

// Makes every clip created from now on hold the engine bridge's analysis and deshake objects.
void InstallEngineBridgeFactory();

}  // namespace QuilModel
