#pragma once
// Base blocks of real monitors and panels (hex), shared by the EDID and identity tests.

#include <cstdint>
#include <string>
#include <vector>

namespace EdidFixtures {

// A 27" desktop monitor: name and serial-text descriptors, a numeric serial.
inline constexpr const char* kDesktop =
    "00FFFFFFFFFFFF0010ACDC425538323016210103803C2278EA62A5AD5046AB240E5054A54B00714F8180A940D1C081C0"
    "A9C001010101565E00A0A0A029503020350055502100001A000000FF00434E3037334B300A2020202020000000FC0044"
    "454C4C20553237323444450A000000FD0030781EB23C000A20202020202001ED";

// A 24" monitor whose numeric serial is the filler 0x01010101.
inline constexpr const char* kFillerSerial =
    "00ffffffffffff005a632ede010101010b1c010380341d782e2cc5a45650a1280f5054bfef80b300a940a9c095009040"
    "818081408100023a801871382d40582c450009252100001e000000ff005456543138313141313831300a000000fd0032"
    "4b0f5213000a202020202020000000fc0056583234353220536572696573014d";

// A laptop panel: serial 0, no name descriptor (only a 0xFE text descriptor).
inline constexpr const char* kLaptopPanel =
    "00ffffffffffff0030ae5040000000000011010380211578eab3409959538d2725505400000001010101010101010101"
    "010101010101bc1b00a0502017303020" "36004bcf100000192617008050201030182036004bcf100000190000000f0081"
    "0a32810a28140100320c010b000000fe003135345758342d544c41360a2000ca";

inline std::vector<uint8_t> bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace EdidFixtures
