/*
 * Answers a lone info option, otherwise runs the detector.
 */
#include "main.h"
#include "program_info.h"
#include "run_options.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    programinfo::openClosedStandardStreams();
    // Tests presence, not value: a status of 0 also exits.
    if (const auto status = programinfo::answerInfoOption(argc, argv, "meteordetect", printRunHelp))
        return *status;
    return detectorMain(argc, argv);
}
