// kit::Device objects: creation through the I/O manager, the extension layout, routing.
#include "kit/Device.h"
#include "kernel/emu/Io.h"
#include "kit/Driver.h"
#include "test_stack_fixture.h"

namespace kit_test {
namespace {

// A device without a lower device, such as a driver's control device.
class PlainDevice : public kit::Device {
 public:
  // Counts its destructions through a pointer that outlives the device, letting tests check
  // destroy ran the destructor exactly once.
  PlainDevice(PDEVICE_OBJECT self, int* destructions) : Device(self), destructions_(destructions) {}
  ~PlainDevice() override { ++*destructions_; }

 protected:
  NTSTATUS Create(PIRP irp) override { return complete(irp, STATUS_SUCCESS, 0); }
  NTSTATUS Cleanup(PIRP irp) override { return complete(irp, STATUS_SUCCESS, 0); }
  NTSTATUS Close(PIRP irp) override { return complete(irp, STATUS_SUCCESS, 0); }
  // A driver bug: the device goes while this very request still holds it.
  NTSTATUS SystemControl(PIRP irp) override {
    complete(irp, STATUS_SUCCESS, 0);
    destroy();
    return STATUS_SUCCESS;
  }

 private:
  int* destructions_;
};

class KitDeviceTest : public StackTest {
 protected:
  // Opens the path through the emulated I/O manager from kernel mode with read access.
  NTSTATUS open(const char16_t* path, HANDLE* handle) {
    return kernel.io().create_file(path, GENERIC_READ, 0, FILE_OPEN, 0, KernelMode, true, handle);
  }
  int destructions = 0;
};

TEST_F(KitDeviceTest, CreateNamesLinksAndLaysOutTheExtension) {
  PlainDevice* device = nullptr;
  ASSERT_EQ(kit::Device::create(driver,
                                {.name = u"KitControl",
                                 .link = u"KitControl",
                                 .flags = DO_BUFFERED_IO,
                                 .extra_bytes = 64},
                                &device, &destructions),
            STATUS_SUCCESS);
  PDEVICE_OBJECT object = device->device_object();
  EXPECT_EQ(kit::Device::from(object), device);
  // Masks both flags: the requested buffered I/O flag must be set, and the initializing flag must
  // already be cleared.
  EXPECT_EQ(object->Flags & (DO_BUFFERED_IO | DO_DEVICE_INITIALIZING), DO_BUFFERED_IO);
  // The extra bytes are zeroed and lie after the object.
  auto* extra = static_cast<const unsigned char*>(device->extra());
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(device->extra_bytes(), 64u);
  // The extra region starts no earlier than the end of the PlainDevice object.
  EXPECT_GE(extra, reinterpret_cast<const unsigned char*>(device + 1));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(extra[i], 0) << "byte " << i;

  HANDLE handle = nullptr;
  ASSERT_EQ(open(u"\\??\\KitControl", &handle), STATUS_SUCCESS);
  ZwClose(handle);

  device->destroy();
  EXPECT_EQ(destructions, 1);
  // Destroying the device removes both the symbolic link and the device name.
  EXPECT_EQ(open(u"\\??\\KitControl", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(u"\\Device\\KitControl", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KitDeviceTest, AFailedCreateLeavesNothingBehind) {
  PlainDevice* first = nullptr;
  ASSERT_EQ(kit::Device::create(driver, {.name = u"KitTwice"}, &first, &destructions),
            STATUS_SUCCESS);
  PlainDevice* second = nullptr;
  EXPECT_EQ(kit::Device::create(driver, {.name = u"KitTwice"}, &second, &destructions),
            STATUS_OBJECT_NAME_COLLISION);
  // The failed create leaves the out pointer null, and the driver's device list still starts with
  // the first device, so no half-made object remains.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(driver->DeviceObject, first->device_object());
  first->destroy();
}

TEST_F(KitDeviceTest, UnhandledMajorsAndForeignDeviceObjectsAreRefused) {
  PlainDevice* device = nullptr;
  ASSERT_EQ(kit::Device::create(driver, {}, &device, &destructions), STATUS_SUCCESS);
  // None of these majors is overridden by PlainDevice, so the base refuses each.
  for (const UCHAR major : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_PNP,
                            IRP_MJ_POWER, IRP_MJ_READ})
    EXPECT_EQ(send_irp(device->device_object(), major, 0), STATUS_INVALID_DEVICE_REQUEST)
        << "major " << int(major);
  device->destroy();

  // A device object of the kit driver that is not a kit::Device.
  PDEVICE_OBJECT foreign = nullptr;
  // A raw device object of the same driver; from does not recognise it, so dispatch refuses even
  // IRP_MJ_CREATE.
  ASSERT_EQ(IoCreateDevice(driver, 32, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &foreign),
            STATUS_SUCCESS);
  EXPECT_EQ(kit::Device::from(foreign), nullptr);
  EXPECT_EQ(send_irp(foreign, IRP_MJ_CREATE, 0), STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(foreign);
}

TEST_F(KitDeviceTest, DestroyingADeviceWithARequestInsideStopsTheMachine) {
  // The threadsafe style re-runs the test in a child process, so the stop ends only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PlainDevice* device = nullptr;
  ASSERT_EQ(kit::Device::create(driver, {}, &device, &destructions), STATUS_SUCCESS);
  EXPECT_DEATH(send_irp(device->device_object(), IRP_MJ_SYSTEM_CONTROL, 0),
               "VERIFIER STOP: kit::Device .* destroyed while 1 request\\(s\\) are inside it");
  // The death happened in the child, so the device still exists here and must be destroyed.
  device->destroy();
}

}  // namespace
}  // namespace kit_test
