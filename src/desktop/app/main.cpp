// quillmesh: the desktop program (see app_main.hpp).
#include "desktop/app/app_main.hpp"

int main(int argc, char** argv) { return qm::desktop::app_main(argc, argv); }
