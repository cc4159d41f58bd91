// quillmesh built for a development run (make dev, the CMake option
// QM_DEVELOPMENT_RUN): the window shows the interface from its development
// server instead of the embedded files. Never installed or packaged.
#include "desktop/app/app_main.hpp"
#include "desktop/shell/development_server.hpp"

int main(int argc, char** argv) { return qm::desktop::app_main(argc, argv, qm::desktop::shell::development_server()); }
