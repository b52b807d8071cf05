#include "main.h"

int main(int argc, char** argv) { return detectorMain(argc, argv); }
