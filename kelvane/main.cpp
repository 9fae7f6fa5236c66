/*
 * Names runKelvane as the function the platform's entry macro starts.
 */
#include "platform/entry.h"
#include "run.h"

HT_MAIN(ht::kelvane::runKelvane)
