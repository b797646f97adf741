// SimpleIni as we use it: the char interface only (no
// wide-character conversion library), with the template definitions
// compiled into each user (the Debian header keeps them behind
// SI_IMPLEMENTATION).
#pragma once

#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>
