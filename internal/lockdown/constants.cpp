#include "lockdown/constants.h"

namespace vintrel::lockdown {

Periods periods;

}  // namespace vintrel::lockdown
