// The Direct3D 9 texture cache's selection and binding, as the state mapping calls them.

#include "GPU/Directx9/StateMappingDX9.h"
#include "GPU/Directx9/TextureCacheDX9.h"

void SelectTextureDX9(TextureCacheDX9 *textureCache) {
    if (textureCache != nullptr)
        textureCache->SelectTexture(false);
}

void BindSelectedTextureDX9(TextureCacheDX9 *textureCache) {
    if (textureCache != nullptr)
        textureCache->BindSelectedTexture();
}
