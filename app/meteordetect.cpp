#include "main.h"
#include "program_info.h"

namespace {

// The detector prints its usage for a command line without arguments, before it creates
// anything, so its own text is the help.
void printDetectorUsage(const char* invokedAs) {
    char* argv[] = {const_cast<char*>(invokedAs), nullptr};
    detectorMain(1, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto status =
            programinfo::answerInfoOption(argc, argv, "meteordetect", printDetectorUsage))
        return *status;
    return detectorMain(argc, argv);
}
