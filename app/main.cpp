// kvADM: finds the cameras, diagnoses the setup, writes the diagnostic
// report and updates camera firmware.
#include "app/app_dialog.h"

int main(int argc, char** argv) { return RunKvAdm(argc, argv); }
