#include "session/host/features.h"

#include "audio/live.h"
#include "clipboard/feature.h"
#include "displays/displays.h"

namespace session::features {

std::vector<std::unique_ptr<Feature>> registry() {
  std::vector<std::unique_ptr<Feature>> list;
  list.push_back(clipboard::feature());
  list.push_back(audio::live::feature());
  list.push_back(std::make_unique<displays::Displays>());
  return list;
}

}  // namespace session::features
