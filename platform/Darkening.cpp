/*
 * Gives the user a translated reason why NoDarkening shows nothing.
 */
#include "Darkening.h"

#include <QCoreApplication>

QString NoDarkening::problem() const
{
    return QCoreApplication::translate("Darkening", "There is no display that Solvane can darken.");
}
