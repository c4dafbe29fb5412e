// The ports are interfaces; this file gives their signals a home.
#include "qvr/ui/mainwindow_ports.h"
