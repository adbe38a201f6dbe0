// Feeds arbitrary octets to the CAPI message decoder and the struct readers. Every field and struct view is
// touched, so the sanitizers see any read outside the given octets.
#include "capi/CpMsg.h"

#include <cstddef>
#include <cstdint>

namespace {

std::uint32_t Touch(const capi::TStruct* s) {
    if (s == nullptr) {
        __builtin_trap(); // decoded struct fields are never null
    }
    std::uint32_t sum = s->GetSize();
    for (std::uint8_t o : s->Bytes()) {
        sum += o;
    }
    return sum;
}

std::uint32_t TouchFields(capi::TCapiMessage& m) {
    using namespace capi;
    std::uint32_t sum = m.Header.GetCommand();
    if (auto* p = dynamic_cast<TConnectInd*>(&m)) {
        sum += Touch(p->CalledPartyNumber.get()) + Touch(p->CallingPartyNumber.get()) +
               Touch(p->CalledPartySubaddress.get()) + Touch(p->CallingPartySubaddress.get()) +
               Touch(p->BC.get()) + Touch(p->LLC.get()) + Touch(p->HLC.get()) +
               Touch(p->AdditionalInfo.get()) +
               static_cast<std::uint32_t>(p->CallingPartyNumber->Number.size() +
                                          p->CalledPartyNumber->Address.size());
    }
    if (auto* p = dynamic_cast<TConnectActiveInd*>(&m)) {
        sum += Touch(p->ConnectedNumber.get()) + Touch(p->ConnectedSubaddress.get()) + Touch(p->LLC.get());
    }
    if (auto* p = dynamic_cast<TConnectB3Ind*>(&m)) {
        sum += Touch(p->NCPI.get());
    }
    if (auto* p = dynamic_cast<TConnectB3ActiveInd*>(&m)) {
        sum += Touch(p->NCPI.get());
    }
    if (auto* p = dynamic_cast<TDisconnectB3Ind*>(&m)) {
        sum += Touch(p->NCPI.get());
    }
    if (auto* p = dynamic_cast<TInfoInd*>(&m)) {
        sum += Touch(p->InfoElement.get());
    }
    if (auto* p = dynamic_cast<TFacilityConf*>(&m)) {
        sum += Touch(p->FacilityParameters.get());
    }
    if (auto* p = dynamic_cast<TFacilityInd*>(&m)) {
        sum += Touch(p->FacilityParameters.get());
    }
    const std::uint8_t* bytes = m.GetBytes();
    for (std::size_t i = 0; bytes != nullptr && i < m.BufferSize(); ++i) {
        sum += bytes[i];
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        capi::SetCapiMessageBoxHandler([](capi::CapiBoxIcon, const std::string&) {});
        return true;
    }();
    (void)quiet;
    auto m = capi::CreateCapiMessage(data, size);
    volatile std::uint32_t sink = TouchFields(*m);
    capi::TCallingPartyNumber number(data, size);
    capi::TCallingPartySubAddress subaddress(data, size);
    sink = sink + Touch(&number) + Touch(&subaddress) + static_cast<std::uint32_t>(number.Number.size());
    capi::FreeCapiMessage(m);
    return 0;
}
