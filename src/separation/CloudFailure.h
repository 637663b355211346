#pragma once

// The failure type lives with the cloud client, which raises it too.
#include "cloud/CloudFailure.h"
