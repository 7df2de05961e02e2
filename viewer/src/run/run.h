// vellmar-kavro-viewer on the shell: single instance, the file log, opened links, the
// windows with their hooks (navigation filter, new windows, close handshake, fullscreen
// keys) and the launch roads.
#pragma once

namespace run {

int run(int argc, char** argv);

}  // namespace run
