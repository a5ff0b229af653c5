#pragma once

// The guest's SAS synthesiser module ("sceSasCore"): one mixer of 32 voices that guest code sets
// up voice by voice and renders one grain per sceSasCore call. With the setting
// SeparateSASThread the grain is rendered on the host thread "SAS" while the calling guest
// thread waits for the time the console would take.
//
// Threading: only the emulation thread calls into this module. While a mix is pending the "SAS"
// thread owns the mixer, its voices and the guest buffers of the grain. Any other module that
// touches state a pending mix reads (an ATRAC context a SAS voice decodes from, for one) calls
// __SasDrain first: it returns once no mix is pending or running.

#include <cstdint>

class StateStream;
class SasMixer;

void RegisterHleTable_sceSasCore();
void __SasStartup();
void __SasTeardown();
// Ends the "SAS" thread after the pending mix; mixes then run on the calling thread.
void __SasDisableThread();
// Waits until no mix is pending or running. Returns at once without the thread.
void __SasDrain();
// Renders a grain at once without the thread; else posts it to the thread (after the one before).
void __SasEnqueueMix(uint32_t output, uint32_t input, int leftVolume, int rightVolume);
// The mixer settings, the voices with their decoder and envelope positions and the grain. Not
// held: the reverb's workspace (a loaded state starts with a silent tail) and the stream an
// ATRAC3 voice had queued (the voice is attached to its context afresh).
void __SasSerializeState(StateStream &p);

// Guest microseconds a grain takes: 68 per sounding voice, 0.6 per sample and 20.
int __SasMixCostUs();
// 0 no thread, 1 thread idle, 2 mix requested or running.
int __SasThreadState();
// The mixer while the module is up, else null. Drain before touching it.
SasMixer *__SasMixer();

// The guest functions, for host-side callers.
uint32_t sceSasInit(uint32_t core, uint32_t grain, uint32_t maxVoices, uint32_t outputMode, uint32_t sampleRate);
uint32_t sceSasCore(uint32_t core, uint32_t output);
uint32_t sceSasCoreWithMix(uint32_t core, uint32_t inOut, int leftVolume, int rightVolume);
uint32_t sceSasGetEndFlag(uint32_t core);
uint32_t sceSasSetVolume(uint32_t core, int voice, int left, int right, int effectLeft, int effectRight);
uint32_t sceSasSetPitch(uint32_t core, int voice, int pitch);
uint32_t sceSasSetVoice(uint32_t core, int voice, uint32_t vagAddress, int size, int loopMode);
uint32_t sceSasSetVoicePCM(uint32_t core, int voice, uint32_t pcmAddress, int size, int loopPosition);
uint32_t sceSasSetNoise(uint32_t core, int voice, int frequency);
uint32_t sceSasSetKeyOn(uint32_t core, int voice);
uint32_t sceSasSetKeyOff(uint32_t core, int voice);
uint32_t sceSasSetPause(uint32_t core, uint32_t voiceBits, int pause);
uint32_t sceSasGetPauseFlag(uint32_t core);
uint32_t sceSasSetADSR(uint32_t core, int voice, int flags, int attack, int decay, int sustain, int release);
uint32_t sceSasSetADSRmode(uint32_t core, int voice, int flags, int attack, int decay, int sustain, int release);
uint32_t sceSasSetSL(uint32_t core, int voice, int level);
uint32_t sceSasSetSimpleADSR(uint32_t core, int voice, uint32_t env1, uint32_t env2);
uint32_t sceSasGetEnvelopeHeight(uint32_t core, int voice);
uint32_t sceSasGetAllEnvelopeHeights(uint32_t core, uint32_t heightsAddress);
uint32_t sceSasRevType(uint32_t core, int type);
uint32_t sceSasRevParam(uint32_t core, int delay, int feedback);
uint32_t sceSasRevEVOL(uint32_t core, uint32_t left, uint32_t right);
uint32_t sceSasRevVON(uint32_t core, int dry, int wet);
uint32_t sceSasGetGrain(uint32_t core);
uint32_t sceSasSetGrain(uint32_t core, int grain);
uint32_t sceSasGetOutputmode(uint32_t core);
uint32_t sceSasSetOutputmode(uint32_t core, uint32_t mode);
uint32_t sceSasSetVoiceATRAC3(uint32_t core, int voice, uint32_t context);
uint32_t sceSasConcatenateATRAC3(uint32_t core, int voice, uint32_t buffer, int size);
uint32_t sceSasUnsetATRAC3(uint32_t core, int voice);
