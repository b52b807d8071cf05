#include "fits.h"
