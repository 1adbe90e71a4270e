// Process entry: start-up, then the UI main loop until Quit.
#include "quindra_win/app_main.h"

int main(int argc, char** argv) { return quindra::run_main(argc, argv); }
