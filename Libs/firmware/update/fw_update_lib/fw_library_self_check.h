// The firmware update library's consistency self-check: the embedded
// bootloader images, the bootloader-update decision and the calibration
// data converter against the layouts and a folder of reference files (made
// by tools/gen_selfcheck_reference.py). A developer's operation; nothing in
// kvADM calls it.
#pragma once

// Runs every stage in order, printing a heading per stage and an "[OK]"
// line for some checks. The reference files are read from, and the files
// the stages produce written to, reference_folder; compatibility_list is
// the XML list of the models and versions of the random-data stage. Paths
// are joined with '/'. The first expectation that is not met is thrown as
// FW_Exception with its message.
void RunLibrarySelfCheck(const char* reference_folder, const char* compatibility_list);
