// KolvanTamber: the desktop application of the Kolvan client.
#include "app/Application.h"
#include "app/LeakSuppressions.h"

int main(int argc, char** argv) { return kvapp::RunApplication(argc, argv); }
