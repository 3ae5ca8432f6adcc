// The whole driver kit, for drivers that want it in one include.
#pragma once

#include "kit/Delay.h"
#include "kit/Device.h"
#include "kit/Driver.h"
#include "kit/Event.h"
#include "kit/Mutex.h"
#include "kit/PnpDevice.h"
#include "kit/PoolObject.h"
#include "kit/RegistryKey.h"
#include "kit/RemoveLock.h"
#include "kit/SpinLock.h"
#include "kit/SpinLockedList.h"
#include "kit/Timer.h"
#include "kit/UnicodeString.h"
