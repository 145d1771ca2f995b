#include "platform/window.h"

namespace plat {

// Each backend defines the target's real window system.
WindowSystem& RealWindowSystem();

namespace {
WindowSystem* installed = nullptr;
}

WindowSystem& CurrentWindowSystem() { return installed ? *installed : RealWindowSystem(); }

void SetWindowSystem(WindowSystem* system) { installed = system; }

}  // namespace plat
