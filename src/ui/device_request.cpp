/*
 * Fits a fixed set of OpenGL defaults to what the driver reports. read_adapter_limits queries the
 * driver and yields the kind of value limit_device_request takes, which in turn starts from
 * default_device_request. Only the query calls OpenGL; the other two work on plain values.
 */
#include "ui/device_request.h"

#include <algorithm>

#include <GL/gl.h>
#include <GL/glext.h>

namespace tallowick::ui {

DeviceRequest default_device_request() {
  return DeviceRequest{
      .gl_major = 3,
      .gl_minor = 3,
      .core_profile = true,
      .required_limits =
          DeviceLimits{
              .max_texture_dimension_2d = 8192,
              .max_texture_image_units = 16,
              .max_vertex_attributes = 16,
              .max_uniform_block_size = 65536,
              .max_viewport_width = 8192,
              .max_viewport_height = 8192,
              .min_uniform_buffer_offset_alignment = 256,
          },
  };
}

DeviceRequest limit_device_request(const DeviceLimits& adapter) {
  DeviceRequest request = default_device_request();
  DeviceLimits& wanted = request.required_limits;
  // A maximum can only go down: an adapter's 4096 gives 4096, while 16384 leaves the default 8192.
  wanted.max_texture_dimension_2d = std::min(wanted.max_texture_dimension_2d, adapter.max_texture_dimension_2d);
  wanted.max_texture_image_units = std::min(wanted.max_texture_image_units, adapter.max_texture_image_units);
  wanted.max_vertex_attributes = std::min(wanted.max_vertex_attributes, adapter.max_vertex_attributes);
  wanted.max_uniform_block_size = std::min(wanted.max_uniform_block_size, adapter.max_uniform_block_size);
  wanted.max_viewport_width = std::min(wanted.max_viewport_width, adapter.max_viewport_width);
  wanted.max_viewport_height = std::min(wanted.max_viewport_height, adapter.max_viewport_height);
  // An alignment is a lower bound, so the larger value wins: an adapter's 64 keeps 256, itself a
  // multiple of 64.
  wanted.min_uniform_buffer_offset_alignment =
      std::max(wanted.min_uniform_buffer_offset_alignment, adapter.min_uniform_buffer_offset_alignment);
  return request;
}

DeviceLimits read_adapter_limits() {
  auto get = [](GLenum name) {
    // glGetIntegerv writes nothing on an error, so a name the driver rejects reads as 0.
    GLint value = 0;
    glGetIntegerv(name, &value);
    return static_cast<int>(value);
  };
  GLint viewport[2] = {0, 0};
  // This query writes two integers, width then height, and `get` has room for one.
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  return DeviceLimits{
      .max_texture_dimension_2d = get(GL_MAX_TEXTURE_SIZE),
      .max_texture_image_units = get(GL_MAX_TEXTURE_IMAGE_UNITS),
      .max_vertex_attributes = get(GL_MAX_VERTEX_ATTRIBS),
      .max_uniform_block_size = get(GL_MAX_UNIFORM_BLOCK_SIZE),
      .max_viewport_width = viewport[0],
      .max_viewport_height = viewport[1],
      .min_uniform_buffer_offset_alignment = get(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT),
  };
}

}  // namespace tallowick::ui
