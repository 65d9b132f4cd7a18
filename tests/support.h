#pragma once
// The tests' helpers, each part in a file of its own under support/.
#include "support/bytes.h"
#include "support/files.h"
#include "support/http.h"
#include "support/machine.h"
#include "support/names.h"
#include "support/run.h"
