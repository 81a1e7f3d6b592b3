// Everything bundle loading offers: manifest, path resolution, members, identity, drive tables.
#pragma once

#include "bundle/zu_drive.h"
#include "bundle/zu_expand.h"
#include "bundle/zu_identity.h"
#include "bundle/zu_imx.h"
#include "bundle/zu_manifest.h"
#include "bundle/zu_manifest_key.h"
#include "bundle/zu_members.h"
