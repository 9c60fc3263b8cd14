/*
 * Hands applicationMain a factory, so the menu and its desktop services are made only when that is
 * called.
 */
#include "ApplicationMain.h"
#include "DesktopServices.h"
#include "MainMenu.h"

int main(int argc, char** argv)
{
    return applicationMain(argc, argv, [] { return std::make_unique<MainMenu>(makeDesktopServices()); });
}
