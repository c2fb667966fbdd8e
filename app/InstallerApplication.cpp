#include "InstallerApplication.h"
