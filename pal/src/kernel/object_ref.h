// POSIX side. Owns the reference that pal::acquire adds, so every path out of
// a stand-in drops it.
#pragma once

#include <memory>

#include "object.h"

namespace pal {

struct object_releaser {
    void operator()(object* pObject) const { pObject->release(); }
};
using object_ref = std::unique_ptr<object, object_releaser>;

}  // namespace pal
