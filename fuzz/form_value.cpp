// Form values as the client escapes them, read back by the simulator's form
// decoder: the same bytes, alone and as fields of a whole form. The decoder
// also takes any form text, refusing a malformed one only with BadRequest.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzCheck.h"
#include "UntTavrel.h"
#include "http/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string first = input.ConsumeRandomLengthString();
  const std::string second = input.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(gatewaysim::DecodeFormComponent(UntTavrel::EncodeFormValue(first)) == first);

  const std::string form =
      "Msg=" + UntTavrel::EncodeFormValue(first) + "&Mobs=" + UntTavrel::EncodeFormValue(second);
  const gatewaysim::FormFields fields = gatewaysim::ParseForm(form);
  FUZZ_CHECK(fields.size() == 2);
  FUZZ_CHECK(gatewaysim::Field(fields, "Msg") == first);
  FUZZ_CHECK(gatewaysim::Field(fields, "Mobs") == second);

  try {
    (void)gatewaysim::ParseForm(fuzzsupport::Bytes(data, size));
  } catch (const gatewaysim::BadRequest&) {
  }
  return 0;
}
