// The kit's USB camera of a model id of the maker's own USB3 protocol
// (kit_cameras.h PresentUsbCamera) and the pieces a test may look at while
// the camera is presented.
//
// The ZW cameras with a sensor behind register 66 (the IMX174 model 1982,
// the IMX811 models 2048 and 2049 and the IMX927 models 2040 and 2041)
// keep their FPGA registers on a kit Board: the ZW personality sends its
// register requests (227 write, 231 read) to the board's unit
// ZwPersonality::kBoardUnit, which holds the sensor chip on
// register 66, the clock manager's port (16, 17) and the stream status (46)
// and, on the IMX811 cameras, the rest of the IMX811 sensor board
// (imx811_board.h: sensor start and SLVS-EC link on 64 and 80-82, the
// power-sequence controller on 84, the power DAC on 75, the power stage on
// 76, the supply monitors) and on the IMX927 cameras the IMX927 sensor
// board (imx927_board.h: the sensor, the SLVS-EC link on 64 and 80-82, the
// power-sequence controller on 84, the power stage on 76, the supply
// monitors and the frame buffer on 74, ready at once after its start
// word); every other register there is a plain one, and
// register 63 still answers the stream information word after a write of 2.
// Their frames carry the image of the sensor window (zw_sensor_window.h:
// the FPGA's crop in 42 and packing in 44, the sensor's rows), not the
// payload size the host wrote into 113, in the camera's 128-byte leader and
// trailer.
// The other ZW models keep the personality's own registers.
//
// The CX3 cameras answer through the CX3 bridge's personality
// (cx3_personality.h) and send their sensor's image (Cx3PowerUpImage, in
// the format the sensor's registers give it then); the IMX675 models (1579, 1580), the IMX568 models
// (1589, 1590, 1984) and the IMX556 time-of-flight models (1591, 1659,
// 1859) carry their sensor chip behind the bridge's I2C requests
// (mipi_imx_chip.h); the IMX556 models also the VCSEL board at I2C device
// 0x90 (the bridge's I2C bank keeps its writes).
//
// Every camera has one failure point (KitCamera::failure_point): every
// command of the host enters it there, and the board behind the ZW requests
// takes it too. Its device state is the board's snapshot (where it has a
// board) with each personality's own (ZwPersonality, McuPersonality,
// ZvFpgaRegisters, Ar1820hsPersonality, Cx3Personality with its sensor
// chip or bank: their AddState), the firmware flash relay's (UsbSpiFlash)
// and "usb:streaming" for the AR1820HS controller's start request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/zw_personality.h"

namespace fakehw {

// How a kit USB camera departs from the model's standard camera.
struct UsbKitOptions {
  // ZW cameras with a sensor behind register 66 (the IMX174 model 1982, the
  // IMX811 models 2048 and 2049, the IMX927 models 2040 and 2041): the
  // chip's options (on the IMX811 and IMX927 cameras over their board's
  // chip).
  std::optional<SensorChip::Options> sensor_chip;
  // The same cameras: the clock manager port's options (on the IMX811 and
  // IMX927 cameras over their board's).
  std::optional<ClockManagerPort::Options> clock_port;
  // The IMX811 cameras: the board's parts
  // (Imx811DefaultBoardOptions(Imx811Board::kUsb) by default).
  std::optional<Imx811BoardOptions> imx811;
  // The IMX927 cameras: the board's parts (UsbKitImx927Options by default).
  std::optional<Imx927BoardOptions> imx927;
  // The CX3 cameras: what the bridge's firmware reports (all 0 by default:
  // a firmware too old for the feature flags).
  std::optional<Cx3BridgeOptions> cx3_bridge;
  // The CX3 IMX675, IMX568 and IMX556 cameras: the sensor chip's options
  // (MipiImxChipOptionsFor the model's sensor type by default).
  std::optional<MipiImxChip::Options> mipi_imx_chip;
  // The CX3 cameras: false presents the VCSEL board at I2C device 0x90
  // silent (every transfer to it fails).
  bool vcsel_board_answers = true;
};

// How a kit USB camera may lose part of a frame on its way out: one payload
// transfer (the middle one) never leaves it, or the frame ends without its
// trailer; the camera sends what is left as it is, nothing tells the host.
// Or the frame stops half-way (kShortFrame): the ZV and AR1820HS cameras end
// each host transfer left with a zero-length packet and send the trailer,
// the CX3 camera ends the frame early.
enum class UsbFrameCut { kLostTransfer, kLostTrailer, kShortFrame };

class UsbKitCamera : public KitCamera {
 public:
  // The next frame the camera sends goes out cut (a frame lost whole for
  // want of host transfers does not count: the cut waits for one that
  // leaves). False where the camera's stream cannot lose that part (a CX3
  // frame has no trailer; a ZW camera's frame is not cut short).
  virtual bool CutNextFrame(UsbFrameCut cut) = 0;
  // Cut frames that have left the camera so far.
  virtual uint64_t cut_frames_sent() const = 0;
  // The camera sends at most `frames` more frames and then none, as a
  // camera triggered that many times; a negative count lifts the limit (as
  // at power-up). frames_left() answers how many it may still send (-1:
  // no limit).
  virtual void LimitFrames(int64_t frames) = 0;
  virtual int64_t frames_left() const = 0;
  // A frame that has left the camera: its block id (in its leader and
  // trailer), the time stamp its leader carries (nanoseconds; 0 where the
  // camera sends none), the bytes of its image as the camera made it, and
  // whether it left cut.
  struct SentFrame {
    uint64_t id = 0;
    uint64_t timestamp_ns = 0;
    uint64_t bytes = 0;
    bool cut = false;
  };
  // The frames that have left the camera, oldest first (the latest
  // kSentFramesKept of them). A CX3 frame's block id is the bridge's count
  // of the frames it made (the first is 1), which its frame carries in no
  // form the host reads.
  static constexpr size_t kSentFramesKept = 4096;
  virtual std::vector<SentFrame> sent_frames() const = 0;
  // The image of the frame with that id (its first bytes, at most
  // first_bytes of them), byte for byte as the camera made it before it
  // left (a cut frame's whole image, of which the host got less; a CX3
  // frame's image lines, without the embedded lines around them); empty for
  // an id not among sent_frames().
  virtual std::vector<uint8_t> SentImage(uint64_t id,
                                         uint64_t first_bytes = UINT64_MAX) const = 0;
  // The ZW camera's request personality (null for other groups).
  virtual ZwPersonality* zw() = 0;
  // The FPGA register board behind the ZW requests (null where the
  // personality keeps its own registers).
  virtual Board* board() = 0;
  // The sensor behind register 66 of the board; null without one.
  virtual SensorChip* sensor_chip() = 0;
  // The clock manager's port on the board; null without one.
  virtual ClockManagerPort* clock_port() = 0;
  // The IMX811 sensor board's parts on the board; null on other models.
  virtual const Imx811BoardParts* imx811() = 0;
  // The IMX927 sensor board's parts on the board; null on other models.
  virtual const Imx927BoardParts* imx927() = 0;
  // The CX3 bridge's personality (null for other groups): its request log,
  // values and failures.
  virtual Cx3Personality* cx3() = 0;
  // The sensor chip behind the CX3 bridge; null without one.
  virtual MipiImxChip* mipi_imx_chip() = 0;
  // The ZV camera's microcontroller (mailbox request 145: leader image,
  // memory writes) and its FPGA registers with the vendor commands (null
  // for other groups).
  virtual McuPersonality* zv_mcu() = 0;
  virtual ZvFpgaRegisters* zv_fpga() = 0;
  // The AR1820HS camera's requests (FPGA registers, I2C sensor, EEPROM;
  // null for other groups).
  virtual Ar1820hsPersonality* ar1820hs() = 0;
};

// A USB camera of the model id (a row of the USB enumerator's model groups)
// behind the kit's USB device model; null when the model has no row (the
// enumerator refuses such a camera before any sensor file runs).
std::unique_ptr<UsbKitCamera> PresentUsbKitCamera(uint32_t model_id,
                                                  const UsbKitOptions& options = {});
// The IMX927 board parts a USB IMX927 camera holds by default:
// Imx927DefaultBoardOptions(Imx927Board::kUsb) with the identity's filter
// bit set on the model whose power-up pixel format is Mono8 (2040, a
// monochrome sensor) and clear on the others (2041).
Imx927BoardOptions UsbKitImx927Options(uint32_t model_id);
// The IMX174 chip the USB IMX174 camera holds by default (same as the PCIe
// one: Imx174ChipOptions).
SensorChip::Options UsbKitImx174Options();

}  // namespace fakehw
