#include "skygen.h"
