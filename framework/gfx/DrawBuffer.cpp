/*
 * Ties a fixed-size, uncleared heap block to each buffer's lifetime.
 */
#include "framework/gfx/DrawBuffer.h"

DrawBuffer uiDrawBuffer;
DrawBuffer uiDrawBufferFront;

DrawBuffer::DrawBuffer() : vertexStore_(new uint8_t[kVertexStoreSize]) {}

DrawBuffer::~DrawBuffer() {
    delete[] vertexStore_;
}
