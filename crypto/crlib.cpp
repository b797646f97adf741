// Registry, handles, control settings and listings of the algorithm library.
#include "crypto/crlib.h"
