// The carrier layer's table of kcar_* entries, which the component installs into the provider at load.
#pragma once

struct KvCCarrierLayer;

namespace zt::carrier {

/* The installed table. A program that links the component statically names it to keep the installation. */
const KvCCarrierLayer *CarrierLayer();

}  // namespace zt::carrier
