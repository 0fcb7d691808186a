// The viewer's game controllers: made by the root input helper's package,
// which the app also uses where it may open uinput itself.
#pragma once

#include "inputhelper/pads.h"

namespace vintrel::x11desk {

using inputhelper::busPads;
using inputhelper::kPadSlots;
using inputhelper::kPadValues;
using inputhelper::padBus;
using inputhelper::padDevice;
using inputhelper::padEvents;
using inputhelper::pads;
using inputhelper::uinputBus;

}  // namespace vintrel::x11desk
