// A provider library whose function-table getter is not the engine's own.
extern "C" __attribute__((visibility("default"))) const void *KvCSP_GetFunctionTable(void) { return nullptr; }
