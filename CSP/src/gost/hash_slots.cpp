// The provider's hash slots: the portable routines, or, where the processor has them, the Streebog
// routines on its affine byte transforms.
#include "gost/gr3411_94.h"
#include "gost/streebog.h"
#include "streebog_internal.h"

namespace {

template <typename F>
GOST_HASH_FN Slot(F function) {
    return reinterpret_cast<GOST_HASH_FN>(function);
}

}  // namespace

extern "C" {

void set_SLOW_HASH(GostHashFunctions *slots) {
    slots->GR3411HashSinglePassNative = Slot(&GR3411HashSinglePassNative);
    slots->HContextGR3411HashNative = Slot(&HContextGR3411HashNative);
    slots->HContextGR3411GetHashValNative = Slot(&HContextGR3411GetHashValNative);
    slots->Stribog_process_c = Slot(&Stribog_process_c);
    slots->Stribog_done_c = Slot(&Stribog_done_c);
    slots->StepHashSLOW = Slot(&StepHashSLOW);
}

void cpuident_lite(GostHashFunctions *slots) {
    set_SLOW_HASH(slots);
    if (zt::gost::StreebogGfniAvailable()) {
        slots->Stribog_process_c = Slot(&zt::gost::StreebogProcessGfni);
        slots->Stribog_done_c = Slot(&zt::gost::StreebogDoneGfni);
    }
    slots->features[0] = 0;
    slots->features[1] = 0;
    slots->extendedFeatures = 0;
}

}  // extern "C"
