#pragma once

namespace corv::app {

// Builds and runs the desktop application; returns when its event loop ends.
int run(int argc, char** argv);

// Whether the arguments ask for a hidden start (the autostart entry's switch).
bool has_minimized_switch(int argc, char** argv);

}  // namespace corv::app
