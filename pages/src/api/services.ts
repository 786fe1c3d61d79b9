// The addresses of the maker's two online services as this build knows them: the product web
// site (release manifest, download page) and the support service with its publishable client
// key. Each is empty when the build names none.
import { invoke } from "../lib/bridge";

export type OnlineServices = {
  // "https://host[:port]", no trailing slash.
  web_site: string;
  support_service: string;
  // Publishable by design: it identifies the app to the service and grants nothing else.
  support_key: string;
};

export const getOnlineServices = () => invoke<OnlineServices>("get_online_services");
