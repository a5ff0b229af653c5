// Stand-ins for the Direct3D 9 texture cache's selection and binding, called by the state
// mapping. The texture cache completes them (SelectTexture(false), BindSelectedTexture) when it
// is built; until then a draw keeps whatever texture is bound.

#include "GPU/Directx9/StateMappingDX9.h"

void SelectTextureDX9(TextureCacheDX9 *) {}
void BindSelectedTextureDX9(TextureCacheDX9 *) {}
