// The session features in registry order: clipboard, audio, displays.
#pragma once

#include <memory>
#include <vector>

#include "model/feature.h"

namespace session::features {

std::vector<std::unique_ptr<Feature>> registry();

}  // namespace session::features
