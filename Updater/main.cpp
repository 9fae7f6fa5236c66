#include "platform/entry.h"
#include "update_run.h"

HT_MAIN(ht::updater::runUpdater)
