// Package guard: every change the service makes to the machine's network
// (addresses, routes and DNS of the adapter, the kill switch and DNS guard,
// node permits, the per-program split) as a journaled step whose undo is on
// disk before the step runs, and the undos themselves.
#pragma once

#include "internal/guard/appscope.h"
#include "internal/guard/bringup.h"
#include "internal/guard/calls.h"
#include "internal/guard/journal.h"
#include "internal/guard/lock_order.h"
#include "internal/guard/session.h"
#include "internal/guard/undo.h"
#include "internal/guard/upkeep.h"
#include "internal/guard/wfp.h"
#include "internal/guard/wfp_objects.h"
