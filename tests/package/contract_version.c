/* A consumer of the installed package: prints the contract version of both namespaces. */
#include <stdio.h>

#include <kestrin_core.h>
#include <vesk_client_kit.h>

int main(void) {
  unsigned core = kestrin_ffi_kestrin_core_contract_version();
  unsigned kit = kestrin_ffi_vesk_client_kit_contract_version();
  printf("contract version %u\n", core);
  return core == kit ? 0 : 1;
}
