-- The five snapshot tables. Times are stored with their zone.
CREATE TABLE IF NOT EXISTS resource_summaries (
  id bigserial PRIMARY KEY,
  cluster varchar(64) NOT NULL,
  namespace_num integer NOT NULL,
  node varchar(64) NOT NULL,
  pod varchar(64) NOT NULL,
  cluster_list text NOT NULL,
  update_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_resource_summaries_update_at ON resource_summaries (update_at);

CREATE TABLE IF NOT EXISTS pod_summaries (
  id bigserial PRIMARY KEY,
  cluster_view text,
  namespace_view text,
  pod_view text,
  update_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pod_summaries_update_at ON pod_summaries (update_at);

CREATE TABLE IF NOT EXISTS alert_summaries (
  id bigserial PRIMARY KEY,
  count varchar(64) NOT NULL,
  messages text NOT NULL,
  update_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_alert_summaries_update_at ON alert_summaries (update_at);

CREATE TABLE IF NOT EXISTS product_lists (
  id bigserial PRIMARY KEY,
  product varchar(255) NOT NULL,
  update_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_product_lists_update_at ON product_lists (update_at);

CREATE TABLE IF NOT EXISTS usages (
  id bigserial PRIMARY KEY,
  usage text NOT NULL,
  usage_range text NOT NULL,
  update_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usages_update_at ON usages (update_at);
