/*
 * Provides the one updater of the process, created on first use.
 */
#include "QRBUpdater.h"

QRBUpdater &QRBUpdater::sharedUpdater()
{
    static QRBUpdater instance;
    return instance;
}
