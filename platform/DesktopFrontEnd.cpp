/*
 * Keeps the accelerators last published and signals only real changes.
 */
#include "DesktopFrontEnd.h"

void DesktopFrontEnd::publishHotKeys(const Accelerators& accelerators)
{
    if (accelerators == m_published)
        return;
    m_published = accelerators;
    emit publishedHotKeysChanged();
}
