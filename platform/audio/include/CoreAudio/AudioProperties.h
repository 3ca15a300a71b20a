// Class IDs, property selectors and the other four-character constants of audio objects.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>

// Classes.
inline constexpr AudioClassID kAudioObjectClassID = FourCC("aobj");
// Class IDs are FourCC values; for example, "aplg" is 0x61706C67. All eleven class codes in this
// group are distinct, so a class can be compared directly with ==.
inline constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
inline constexpr AudioClassID kAudioBoxClassID = FourCC("abox");
inline constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
inline constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
inline constexpr AudioClassID kAudioLevelControlClassID = FourCC("levl");
inline constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = FourCC("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");
inline constexpr AudioClassID kAudioSelectorControlClassID = FourCC("slct");
inline constexpr AudioClassID kAudioDataSourceControlClassID = FourCC("dsrc");

// Every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = FourCC("bcls");
// For example, "clas" is 0x636C6173. LoadedDriver::Get sends any of these selectors with the
// global scope and the main element.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = FourCC("lmod");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = FourCC("iden");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = FourCC("snum");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = FourCC("fwvn");

// Plug-in.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = FourCC("box#");
// '#' is 0x23, so "box#" is 0x626F7823. StorageHost's Code prints these codes back unchanged,
// because every character is printable.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = FourCC("uidb");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice =
    FourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = FourCC("rsrc");

// Box.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyBoxUID = FourCC("buid");
// "tran" is 0x7472616E, the same number as kAudioDevicePropertyTransportType. The two are told
// apart only by the object being asked, and one switch over the selector alone cannot list both
// because duplicate case values do not compile.
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyTransportType = FourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasAudio = FourCC("bhau");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasVideo = FourCC("bhvi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyHasMIDI = FourCC("bhmi");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyIsProtected = FourCC("bpro");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquired = FourCC("bxon");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquisitionFailed = FourCC("bxof");
inline constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = FourCC("bdv#");

// Device.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
// The device UID selector just above ends in a space, "uid " (0x75696420), because FourCC takes
// exactly four characters. It differs from "muid" (0x6D756964) in every byte.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = FourCC("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = FourCC("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = FourCC("icon");
// The nominal rate and the available-rates selectors, "nsrt" and "nsr#", share their first three
// bytes and differ only in the last.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    FourCC("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod =
    FourCC("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
// Although it sits among the device selectors, this one carries the kAudioObjectProperty prefix;
// its value is "ctrl".
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice =
    FourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice =
    FourCC("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo =
    FourCC("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout =
    FourCC("srnd");

// Stream.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = FourCC("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = FourCC("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = FourCC("schn");
// "ltnc" is also kAudioDevicePropertyLatency above, so a device's latency and a stream's latency
// are the same number. Only the object queried tells them apart.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats =
    FourCC("sfma");
// "pft " ends in a space, giving 0x70667420, while "pfta" is 0x70667461. The two codes differ only
// in the last byte.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats =
    FourCC("pfta");

// Controls.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
// For example, "cscp" is 0x63736370 and "celm" is 0x63656C6D.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = FourCC("celm");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue =
    FourCC("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange =
    FourCC("lcdr");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels =
    FourCC("lcsd");
// The two convert selectors mirror each other: "lcsd" and "lcds" hold the same letters with the
// last two swapped, 0x6C637364 against 0x6C636473.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar =
    FourCC("lcds");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem =
    FourCC("scci");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems =
    FourCC("scai");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = FourCC("scin");

// Values.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = FourCC("virt");
// These are values a property can hold, not selectors, and they are typed as plain UInt32. "micr"
// is 0x6D696372, "spkr" is 0x73706B72 and "virt", just above, is 0x76697274.
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = FourCC("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = FourCC("spkr");
